// The two rules that create and release the objects of CSingleton.
#pragma once

#include "Singleton.h"

namespace nivex {

// When there is no object, construct one (its base part makes it the instance with no holder)
// and count the creator as its one holder. An existing object is reused without counting.
template <class T>
T* SingletonCreate() {
  if (CSingleton<T>::m_pInstance == nullptr) {
    T* object = new T();
    CSingleton<T>::m_pInstance = object;
    ++CSingleton<T>::m_nRef;
  }
  return CSingleton<T>::m_pInstance;
}

// Without an object, nothing. With a count of 0, or one that drops to 0, delete the object
// through its virtual destructor and forget it; otherwise only drop the count.
template <class T>
void SingletonRelease() {
  T* object = CSingleton<T>::m_pInstance;
  if (object == nullptr) {
    return;
  }
  if (CSingleton<T>::m_nRef == 0 || --CSingleton<T>::m_nRef == 0) {
    CSingleton<T>::m_pInstance = nullptr;
    delete object;
  }
}

}  // namespace nivex
