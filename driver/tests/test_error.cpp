// Display texts, codes and HTTP statuses of every driver error variant.
#include <gtest/gtest.h>

#include "error.hpp"

namespace e_tarvo_driver {
namespace {

// One error variant with the display text, code string and HTTP status its three accessors must
// give.
struct Case {
  const char* name;
  DriverError error;
  const char* text;
  const char* code;
  unsigned status;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class DriverErrorTest : public ::testing::TestWithParam<Case> {};

// Each accessor is checked on the same error value, so a case fails on whichever of the three
// differs.
TEST_P(DriverErrorTest, TextCodeAndStatus) {
  const auto& c = GetParam();
  EXPECT_EQ(c.error.text(), c.text);
  EXPECT_EQ(c.error.code(), c.code);
  EXPECT_EQ(c.error.http_status(), c.status);
}

// ModuleEmpty shows an empty detail still keeps the prefix with its trailing space, and
// PayloadUnchanged shows a detail holding colons, quotes and a newline is appended as is, with no
// quoting.
INSTANTIATE_TEST_SUITE_P(
    Variants, DriverErrorTest,
    ::testing::Values(
        Case{"DeviceNotConnected", DriverError::device_not_connected("Module QPA introuvable"),
             "Module QPA non connecté : Module QPA introuvable", "DEVICE_NOT_CONNECTED", 503},
        Case{"Serial", DriverError::serial("Trame trop courte : 1 octets (min 14)"),
             "Erreur série : Trame trop courte : 1 octets (min 14)", "SERIAL_ERROR", 503},
        Case{"Nak", DriverError::nak(), "QPA : requête invalide (NAK)", "QPA_NAK", 400},
        Case{"Timeout", DriverError::timeout(), "Timeout : pas de réponse du QPA dans les 30s",
             "QPA_TIMEOUT", 504},
        Case{"Module", DriverError::module("Ouverture facture refusée : X"),
             "Erreur QPA : Ouverture facture refusée : X", "QPA_APP_ERROR", 422},
        Case{"ModuleEmpty", DriverError::module(""), "Erreur QPA : ", "QPA_APP_ERROR", 422},
        Case{"Internal", DriverError::internal("job failed"), "Erreur interne : job failed",
             "INTERNAL_ERROR", 500},
        Case{"PayloadUnchanged", DriverError::serial("a: b, \"c\"\nd"),
             "Erreur série : a: b, \"c\"\nd", "SERIAL_ERROR", 503}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the numeric value of each kind to 0 through 5 in factory order, so reordering the kinds
// changes values any caller relies on and fails here.
TEST(DriverErrorKinds, DeclarationOrder) {
  EXPECT_EQ(static_cast<int>(DriverError::device_not_connected("").kind()), 0);
  EXPECT_EQ(static_cast<int>(DriverError::serial("").kind()), 1);
  EXPECT_EQ(static_cast<int>(DriverError::nak().kind()), 2);
  EXPECT_EQ(static_cast<int>(DriverError::timeout().kind()), 3);
  EXPECT_EQ(static_cast<int>(DriverError::module("").kind()), 4);
  EXPECT_EQ(static_cast<int>(DriverError::internal("").kind()), 5);
}

}  // namespace
}  // namespace e_tarvo_driver
