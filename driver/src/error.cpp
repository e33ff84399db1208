// Display texts, codes and HTTP statuses of the driver error variants.
#include "error.hpp"

namespace e_tarvo_driver {

namespace {

struct VariantInfo {
  std::string_view prefix;  // display text before the payload, or the whole text
  bool has_payload;
  std::string_view code;
  unsigned status;
};

// Indexed by DriverError::Kind.
constexpr VariantInfo VARIANTS[] = {
    {"Module QPA non connecté : ", true, "DEVICE_NOT_CONNECTED", 503},
    {"Erreur série : ", true, "SERIAL_ERROR", 503},
    {"QPA : requête invalide (NAK)", false, "QPA_NAK", 400},
    {"Timeout : pas de réponse du QPA dans les 30s", false, "QPA_TIMEOUT", 504},
    {"Erreur QPA : ", true, "QPA_APP_ERROR", 422},
    {"Erreur interne : ", true, "INTERNAL_ERROR", 500},
};

const VariantInfo& info(DriverError::Kind kind) {
  return VARIANTS[static_cast<int>(kind)];
}

}  // namespace

std::string DriverError::text() const {
  const auto& v = info(kind_);
  std::string out(v.prefix);
  if (v.has_payload) out += payload_;
  return out;
}

std::string_view DriverError::code() const noexcept {
  return info(kind_).code;
}

unsigned DriverError::http_status() const noexcept {
  return info(kind_).status;
}

}  // namespace e_tarvo_driver
