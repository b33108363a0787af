#pragma once

#include <boost/asio/ssl/context.hpp>

namespace platform {

// Makes a TLS client trust the certificate authorities the system trusts: OpenSSL's default
// paths (overridden by SSL_CERT_FILE and SSL_CERT_DIR) and, on Windows, where OpenSSL reads no
// store of the system's, also the authorities in the system's "ROOT" store.
void TrustSystemRoots(boost::asio::ssl::context& tls);

}  // namespace platform
