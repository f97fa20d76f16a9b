// The one definition of the singleton statics in the process. Other modules of the agent see
// these through the extern template declarations of Singleton.h.
#include "Singleton.h"

template vek::CHttpUtil* CSingleton<vek::CHttpUtil>::m_pInstance;
template int32_t CSingleton<vek::CHttpUtil>::m_nRef;
template vek::CNivexPathInfo* CSingleton<vek::CNivexPathInfo>::m_pInstance;
template int32_t CSingleton<vek::CNivexPathInfo>::m_nRef;
template CHttpWork* CSingleton<CHttpWork>::m_pInstance;
template int32_t CSingleton<CHttpWork>::m_nRef;
