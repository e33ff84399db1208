// The one error of every module operation: its variant, the French text shown
// to the cloud service and to local API clients, its code and HTTP status.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace e_tarvo_driver {

class DriverError {
 public:
  // Declaration order matters: the local API looks status and code up by it.
  enum class Kind : std::uint8_t { DeviceNotConnected, Serial, Nak, Timeout, Module, Internal };

  static DriverError device_not_connected(std::string text) {
    return {Kind::DeviceNotConnected, std::move(text)};
  }
  static DriverError serial(std::string text) { return {Kind::Serial, std::move(text)}; }
  static DriverError nak() { return {Kind::Nak, {}}; }
  static DriverError timeout() { return {Kind::Timeout, {}}; }
  static DriverError module(std::string text) { return {Kind::Module, std::move(text)}; }
  static DriverError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The producer's own text; empty for Nak and Timeout.
  const std::string& payload() const noexcept { return payload_; }

  // French display text, e.g. "Erreur QPA : Ouverture facture refusée : …".
  std::string text() const;
  // Machine code of the variant, e.g. "QPA_APP_ERROR".
  std::string_view code() const noexcept;
  // HTTP status of the variant, e.g. 422.
  unsigned http_status() const noexcept;

  bool operator==(const DriverError&) const = default;

 private:
  DriverError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

template <class T>
using Result = std::expected<T, DriverError>;

}  // namespace e_tarvo_driver
