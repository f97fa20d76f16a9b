// CTestPki: a throw-away certificate authority and server certificates, made with OpenSSL when
// the object is built and written as PEM files into a temporary directory that the object
// removes again.
//
// - CaFile(): the test CA; every server certificate below is signed by it.
// - OtherCaFile(): an unrelated CA, for "wrong CA" tests.
// - ECertKind::kValid: for 127.0.0.1 and "localhost", valid from an hour ago for a day.
// - ECertKind::kWrongHost: signed by the CA but only for "wrong-host.invalid".
// - ECertKind::kExpired: for 127.0.0.1 and "localhost", expired a day ago.
// All server certificates share one key, KeyFile().
//
// Shared() makes one set per test process on first use (thread-safe); a test that needs its own
// builds a CTestPki. A failure shows as Ok() false with empty paths; nothing throws.
#pragma once

#include <memory>
#include <string>

namespace nivextest {

enum class ECertKind { kValid, kWrongHost, kExpired };

class CTestPki {
 public:
  CTestPki();
  ~CTestPki();
  CTestPki(const CTestPki&) = delete;
  CTestPki& operator=(const CTestPki&) = delete;

  static const CTestPki& Shared();

  bool Ok() const;
  const std::string& CaFile() const;
  const std::string& OtherCaFile() const;
  const std::string& KeyFile() const;
  const std::string& CertFile(ECertKind kind) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;
};

}  // namespace nivextest
