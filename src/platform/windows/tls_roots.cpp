/*
 * Adds every certificate in the Windows "ROOT" system store to an OpenSSL-based TLS context, on
 * top of OpenSSL's default verify paths. Each entry's DER bytes are parsed into an X509, added to
 * the context's store, and then released.
 */
#include "platform/tls_roots.h"

#include <wincrypt.h>
#include <windows.h>

#include <openssl/x509.h>

namespace platform {

void TrustSystemRoots(boost::asio::ssl::context& tls) {
  // The default paths are set first, so they stay in force even when the system store cannot be
  // opened.
  tls.set_default_verify_paths();
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr)
    return;
  X509_STORE* trusted = SSL_CTX_get_cert_store(tls.native_handle());
  for (PCCERT_CONTEXT entry = CertEnumCertificatesInStore(store, nullptr); entry != nullptr;
       entry = CertEnumCertificatesInStore(store, entry)) {
    const unsigned char* der = entry->pbCertEncoded;
    // Entries that do not parse are skipped.
    X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
    if (certificate == nullptr)
      continue;
    // A certificate the store already holds is refused; that is harmless.
    X509_STORE_add_cert(trusted, certificate);
    // The store keeps its own reference, so this one is released.
    X509_free(certificate);
  }
  CertCloseStore(store, 0);
}

}  // namespace platform
