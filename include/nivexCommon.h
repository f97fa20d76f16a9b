// libnivexCommon: every exported header of the library in one include.
//
// Start the library with vek::InitNivexCommon, reach the HTTP service with GetHttpInstance, run
// a CResourceMonitor where monitoring is wanted, and stop with vek::UninitNivexCommon.
#pragma once

#include "NivexExport.h"
#include "NivexVersion.h"
#include "Singleton.h"

#include "NivexInfo.h"
#include "NivexInit.h"
#include "NivexPathInfo.h"
#include "NivexStack.h"

#include "GlobalDomainConfig.h"
#include "IHttpInterface.h"

#include "ResourceMonitor.h"
#include "ResourceStatistics.h"
