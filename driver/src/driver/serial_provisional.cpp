// Stand-in for the frame protocol's sequence counter and exchange, so that the
// port and job code builds and runs before the frame exchange is in place.
// Replaced by the frame protocol (serial.cpp); remove this file then.
#include "driver/serial.hpp"

namespace e_tarvo_driver::driver::serial {

std::atomic<std::uint8_t> SEQ_COUNTER{SEQ_FIRST};

std::uint8_t take_seq() {
  std::uint8_t current = SEQ_COUNTER.load();
  std::uint8_t next;
  do {
    next = current == 0xFF ? SEQ_FIRST : static_cast<std::uint8_t>(current + 1);
  } while (!SEQ_COUNTER.compare_exchange_weak(current, next));
  return current;
}

void reset_seq() {
  SEQ_COUNTER.store(SEQ_FIRST);
}

Result<DeviceReply> serial_exchange(void*, std::uint8_t, std::string_view) {
  return std::unexpected(DriverError::serial("not implemented"));
}

}  // namespace e_tarvo_driver::driver::serial
