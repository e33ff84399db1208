// A scripted module for command-sequence tests: records every (command, data)
// pair it is sent and answers from canned texts, per command or per call, with
// an exchange error injectable at any call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/serial.hpp"
#include "error.hpp"

namespace e_tarvo_driver::driver::scripted {

struct Sent {
  std::uint8_t command;
  std::string data;
  bool operator==(const Sent&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << "0x" << std::hex << int(s.command) << std::dec << " \"" << s.data << "\"";
  }
};

class Script {
 public:
  // The answer to every call of `command` that has no queued answer.
  Script& answer(std::uint8_t command, std::string data) {
    answers_[command] = std::move(data);
    return *this;
  }
  // Answers for the next calls of `command`, one each, before its default.
  Script& then(std::uint8_t command, std::initializer_list<std::string> data) {
    for (const auto& d : data) queued_[command].push_back(d);
    return *this;
  }
  // The call with this index (0 is the first) fails with `error`.
  Script& fail_at(std::size_t call, DriverError error) {
    failure_ = {call, std::move(error)};
    return *this;
  }

  const std::vector<Sent>& sent() const { return sent_; }
  std::vector<std::string> data_of(std::uint8_t command) const {
    std::vector<std::string> out;
    for (const auto& s : sent_) {
      if (s.command == command) out.push_back(s.data);
    }
    return out;
  }
  std::vector<std::uint8_t> commands() const {
    std::vector<std::uint8_t> out;
    for (const auto& s : sent_) out.push_back(s.command);
    return out;
  }

  void* context() { return this; }
  static Result<DeviceReply> exchange(void* context, std::uint8_t command, std::string_view data) {
    return static_cast<Script*>(context)->on_call(command, data);
  }

 private:
  Result<DeviceReply> on_call(std::uint8_t command, std::string_view data) {
    sent_.push_back({command, std::string(data)});
    if (failure_ && failure_->first == sent_.size() - 1) return std::unexpected(failure_->second);
    DeviceReply reply;
    reply.cmd = command;
    if (auto q = queued_.find(command); q != queued_.end() && !q->second.empty()) {
      reply.data = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto a = answers_.find(command); a != answers_.end()) {
      reply.data = a->second;
    }
    return reply;
  }

  std::map<std::uint8_t, std::string> answers_;
  std::map<std::uint8_t, std::deque<std::string>> queued_;
  std::optional<std::pair<std::size_t, DriverError>> failure_;
  std::vector<Sent> sent_;
};

}  // namespace e_tarvo_driver::driver::scripted
