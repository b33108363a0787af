#include "platform/tls_roots.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

// OpenSSL reads no certificate store of Windows' own: without the system's authorities every
// TLS connection of the program would fail its certificate check.
namespace platform {
namespace {

TEST(WindowsTlsRootsTest, TheSystemsAuthoritiesAreTrusted) {
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  const int before =
      sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(tls.native_handle())));
  TrustSystemRoots(tls);
  const int after =
      sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(tls.native_handle())));
  EXPECT_GT(after, before);
}

}  // namespace
}  // namespace platform
