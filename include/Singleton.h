// CSingleton: the reference-counted singleton base of the path service, the HTTP service and
// (as a holder only) the HTTP engine.
//
// The one object of T and its holder count live in two static members. They are shared data of
// the process: the library defines them and exports them, and every other module that includes
// this header refers to the library's copy (the extern template declarations below), so all of
// them see one object and one count.
//
// The statics carry no lock. Creating and releasing must not race with each other or with any
// use of the object: the library does both only in vek::InitNivexCommon, vek::UninitNivexCommon,
// GetHttpInstance and RemoveHttpInstance.
#pragma once

#include <cstdint>

#include "NivexExport.h"

template <class T>
class NIVEX_API CSingleton {
 public:
  // Constructing the base part makes the object under construction the instance, with no holder.
  // The pointer is only stored here, not used, so the downcast to the T still being built is
  // sound; the sanitizer's dynamic-type check would refuse it because T's part does not exist
  // yet.
  __attribute__((no_sanitize("vptr"))) CSingleton() {
    m_nRef = 0;
    m_pInstance = static_cast<T*>(this);
  }
  virtual ~CSingleton() {}

  NIVEX_API static T* m_pInstance;  // the object, or null
  NIVEX_API static int32_t m_nRef;  // number of holders
};

template <class T>
T* CSingleton<T>::m_pInstance = nullptr;
template <class T>
int32_t CSingleton<T>::m_nRef = 0;

// The argument types carry default visibility, or their instantiations would be hidden. The
// engine's own header declares it so; repeating the attribute on a forward declaration after
// that header was seen would only draw a warning.
#include "vek/HttpUtil.h"
namespace vek {
class NIVEX_API CNivexPathInfo;
}  // namespace vek
class NIVEX_API CHttpWork;

extern template vek::CHttpUtil* CSingleton<vek::CHttpUtil>::m_pInstance;
extern template int32_t CSingleton<vek::CHttpUtil>::m_nRef;
extern template vek::CNivexPathInfo* CSingleton<vek::CNivexPathInfo>::m_pInstance;
extern template int32_t CSingleton<vek::CNivexPathInfo>::m_nRef;
extern template CHttpWork* CSingleton<CHttpWork>::m_pInstance;
extern template int32_t CSingleton<CHttpWork>::m_nRef;
