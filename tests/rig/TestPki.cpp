/*
 * Creates a throwaway PKI on disk: two unrelated CAs and three server certificates, valid, wrong
 * host and expired, all signed by the first CA. The constructor runs Impl::Make(), which builds
 * everything in memory before writing PEM files to a fresh temporary directory. The accessors
 * return references to the stored paths, so those live as long as the object. After a failure Ok()
 * is false and the paths are empty. The destructor removes the directory.
 */
#include "rig/TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace nivextest {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// A failed generation gives a null pointer, which Make() checks.
KeyPtr MakeKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// The context supplies the certificates from which values such as "hash" and "keyid" are computed.
// X509_add_ext stores a copy, so the extension created here is freed in either case.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, signed by issuerKey (issuer null: self-signed), valid from
// now + notBeforeSec to now + notAfterSec.
CertPtr MakeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                 bool isCa, const char* subjectAltName, long notBeforeSec, long notAfterSec,
                 long serial) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeSec);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterSec);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("nivex test rig"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate names itself as issuer, so the subject must be complete before it is
  // copied here.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Once a step fails, ok stays false and the && skips the remaining ones, the signature included.
  bool ok = true;
  if (isCa) {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against these names. Only this branch reads subjectAltName, so the CA
    // calls may pass null.
    ok = ok && AddExt(cert.get(), signer, NID_subject_alt_name, subjectAltName);
  }
  // "hash" is computed from the public key, which therefore has to be set already. "keyid" below
  // is taken from the issuer's own identifier, so a CA needs this extension before it issues
  // anything.
  ok = ok && AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) ok = ok && AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
  // Signing comes last because the signature covers all the fields and extensions set above.
  ok = ok && X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return cert;
}

bool WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose stands first so that the file is closed even when the write failed. Its result counts
  // because buffered data may only reach the disk at this point.
  return std::fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  // Without a cipher the key is written unencrypted, so loading it needs no passphrase.
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

struct CTestPki::Impl {
  bool bOk = false;
  std::string strDir;
  std::string strCa, strOtherCa, strKey, strValid, strWrongHost, strExpired;
  std::string strEmpty;

  bool Make() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/nivex-pki-XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    // Stored before anything else can fail, so that the destructor can remove the directory of a
    // half-finished attempt.
    strDir = tmpl;

    const long kDay = 24 * 3600;
    // One key serves all three server certificates, so KeyFile() fits whichever file CertFile()
    // returns.
    KeyPtr caKey = MakeKey(), otherKey = MakeKey(), serverKey = MakeKey();
    if (!caKey || !otherKey || !serverKey) return false;
    CertPtr ca = MakeCert(caKey.get(), "nivex test CA", nullptr, nullptr, true, nullptr, -3600,
                          30 * kDay, 1);
    CertPtr other = MakeCert(otherKey.get(), "nivex other CA", nullptr, nullptr, true, nullptr,
                             -3600, 30 * kDay, 2);
    if (!ca || !other) return false;
    const char* loopbackNames = "IP:127.0.0.1,DNS:localhost";
    CertPtr valid = MakeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false,
                             loopbackNames, -3600, kDay, 10);
    CertPtr wrongHost = MakeCert(serverKey.get(), "wrong-host.invalid", ca.get(), caKey.get(),
                                 false, "DNS:wrong-host.invalid", -3600, kDay, 11);
    // Valid from three days ago until one day ago. Names and issuer match the valid certificate,
    // which leaves the expiry as the reason to reject it.
    CertPtr expired = MakeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false,
                               loopbackNames, -3 * kDay, -kDay, 12);
    if (!valid || !wrongHost || !expired) return false;

    strCa = strDir + "/ca.pem";
    strOtherCa = strDir + "/other-ca.pem";
    strKey = strDir + "/server-key.pem";
    strValid = strDir + "/server.pem";
    strWrongHost = strDir + "/server-wrong-host.pem";
    strExpired = strDir + "/server-expired.pem";
    return WriteCert(strCa, ca.get()) && WriteCert(strOtherCa, other.get()) &&
           WriteKey(strKey, serverKey.get()) && WriteCert(strValid, valid.get()) &&
           WriteCert(strWrongHost, wrongHost.get()) && WriteCert(strExpired, expired.get());
  }
};

CTestPki::CTestPki() : m_pImpl(new Impl) {
  m_pImpl->bOk = m_pImpl->Make();
  // A fresh Impl drops paths that Make() may already have set, so callers see either the full set
  // or empty strings. Only the directory is carried over, for the destructor to delete.
  if (!m_pImpl->bOk) {
    std::string dir = m_pImpl->strDir;
    m_pImpl.reset(new Impl);
    m_pImpl->strDir = dir;
  }
}

CTestPki::~CTestPki() {
  if (!m_pImpl->strDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_pImpl->strDir, ec);
  }
}

const CTestPki& CTestPki::Shared() {
  // Built on the first call, once even if several threads arrive together, and destroyed at normal
  // program exit, which deletes the files.
  static CTestPki pki;
  return pki;
}

bool CTestPki::Ok() const { return m_pImpl->bOk; }
const std::string& CTestPki::CaFile() const { return m_pImpl->strCa; }
const std::string& CTestPki::OtherCaFile() const { return m_pImpl->strOtherCa; }
const std::string& CTestPki::KeyFile() const { return m_pImpl->strKey; }

const std::string& CTestPki::CertFile(ECertKind kind) const {
  switch (kind) {
    case ECertKind::kValid:
      return m_pImpl->strValid;
    case ECertKind::kWrongHost:
      return m_pImpl->strWrongHost;
    case ECertKind::kExpired:
      return m_pImpl->strExpired;
  }
  // Reached for a value outside the enumerators. The function returns a reference, so the empty
  // string has to be a member and not a temporary.
  return m_pImpl->strEmpty;
}

}  // namespace nivextest
