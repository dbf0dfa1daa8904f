/*
 * Builds the trust store's locations from two environment variables.
 */
#include "service/trust_store.h"

#include "service/environment.h"

namespace service {

TrustStore trust_store_from_environment() {
  // Filled by position, so the order must follow TrustStore's fields.
  return {first_set_variable({"SSL_CERT_FILE"}),
          first_set_variable({"SSL_CERT_DIR"})};
}

}  // namespace service
