// The simulated QPA module: answers every command with a fixed or
// counter-based text after a short pause, so sequences run without hardware.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/serial.hpp"

namespace e_tarvo_driver::driver::mock {

inline constexpr std::chrono::milliseconds MOCK_REPLY_DELAY{10};

#ifdef E_TARVO_TEST_HOOKS
// Test builds only: replaces the pause before every simulated answer
// (MOCK_REPLY_DELAY until set), so that fuzzing runs bills at full speed.
void set_mock_reply_delay_for_testing(std::chrono::milliseconds delay);
#endif

// Invoices opened since the process started (both grow together).
extern std::atomic<std::uint32_t> mock_bill_counter;
extern std::atomic<std::uint32_t> mock_total_counter;

// Local time as "%Y%m%d%H%M%S".
std::string mock_timestamp();

// The ExchangeFn of the simulated module; the context is not used.
Result<DeviceReply> mock_exchange(void* context, std::uint8_t command, std::string_view data);

}  // namespace e_tarvo_driver::driver::mock
