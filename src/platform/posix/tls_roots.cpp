#include "platform/tls_roots.h"

namespace platform {

// OpenSSL's default paths are the distribution's certificate store.
void TrustSystemRoots(boost::asio::ssl::context& tls) {
  tls.set_default_verify_paths();
}

}  // namespace platform
