// Finding the QPA module among the machine's serial ports (libudev listing,
// choice by USB ids) and opening its port for one module operation.
#include "driver/port.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <libudev.h>

#include "driver/serial.hpp"
#include "text.hpp"

namespace e_tarvo_driver::driver {

namespace {

// The overloads let one deleter type serve all three udev handles through UdevPtr. Each one drops
// a reference.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// tty, tty0..ttyN and console: the kernel's virtual consoles.
bool is_virtual_console(std::string_view name) {
  // "tty5" and "tty" match, because all_of is true on an empty rest. "ttyS0" and "ttyUSB0" do not
  // match.
  if (name == "console") return true;
  if (!name.starts_with("tty")) return false;
  name.remove_prefix(3);
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> sysattr_text(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  if (!value) return std::nullopt;
  return text::lossy_utf8(value);
}

// A sysfs id such as "03eb".
std::optional<std::uint16_t> sysattr_hex16(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  if (!value) return std::nullopt;
  std::string_view s = text::trim(value);
  std::uint16_t out = 0;
  // Parsed in base 16 without any prefix: "03eb" gives 0x03EB. A value above 0xFFFF fails as out
  // of range. The empty check matters because from_chars on an empty view already fails.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// The USB device above a tty, read from its sysfs attributes (no udev
// database is needed). None for a tty that does not sit on a USB device.
std::optional<UsbDetails> usb_details_of(udev_device* tty) {
  // libudev attaches the returned parent to the child and does not reference it, so it is not
  // wrapped in UdevPtr. It lives as long as `tty`.
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
  if (!usb) return std::nullopt;
  auto vid = sysattr_hex16(usb, "idVendor");
  auto pid = sysattr_hex16(usb, "idProduct");
  if (!vid || !pid) return std::nullopt;
  UsbDetails details;
  details.vid = *vid;
  details.pid = *pid;
  details.serial_number = sysattr_text(usb, "serial");
  details.manufacturer = sysattr_text(usb, "manufacturer");
  details.product = sysattr_text(usb, "product");
  return details;
}

// Paths compared with their digit runs as numbers: ttyUSB2 before ttyUSB10.
bool natural_less(std::string_view a, std::string_view b) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t i_end = i, j_end = j;
      while (i_end < a.size() && is_digit(a[i_end])) ++i_end;
      while (j_end < b.size() && is_digit(b[j_end])) ++j_end;
      auto x = a.substr(i, i_end - i), y = b.substr(j, j_end - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = i_end, j = j_end;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i, ++j;
  }
  // When one path is a prefix of the other, the shorter path sorts first.
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;  // equal up to leading zeros: keep a total order
}

std::string hex4(std::uint16_t value) {
  return fmt::format("{:04X}", value);
}

// The opener reports failures only as text, so an access refusal is recognised by its message:
// French, Windows-style English, or a case-insensitive "permission denied".
bool is_refused_access(std::string_view failure) {
  if (failure.find("Accès refusé") != std::string_view::npos) return true;
  if (failure.find("Access is denied") != std::string_view::npos) return true;
  std::string lower(failure);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("permission denied") != std::string::npos;
}

void sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace

std::expected<std::vector<SerialPortEntry>, std::string> list_serial_ports() {
  UdevPtr<udev> context(udev_new());
  if (!context) return std::unexpected(std::string("udev : ") + std::strerror(errno));
  UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
  if (!enumerate) return std::unexpected(std::string("udev : ") + std::strerror(errno));
  // These libudev calls return a negative errno, which is why the sign is flipped for strerror.
  if (int rc = udev_enumerate_add_match_subsystem(enumerate.get(), "tty"); rc < 0)
    return std::unexpected(std::string("udev : ") + std::strerror(-rc));
  if (int rc = udev_enumerate_scan_devices(enumerate.get()); rc < 0)
    return std::unexpected(std::string("udev : ") + std::strerror(-rc));

  std::vector<SerialPortEntry> ports;
  udev_list_entry* entry = nullptr;
  // Each device is held in a UdevPtr, so its reference is dropped at the end of every iteration,
  // including a `continue`.
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    UdevPtr<udev_device> device(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!device) continue;
    const char* name = udev_device_get_sysname(device.get());
    if (!name || is_virtual_console(name)) continue;
    // A tty without a device behind it (pseudo-terminals, ptmx) is no port.
    if (!udev_device_get_parent(device.get())) continue;
    const char* node = udev_device_get_devnode(device.get());
    if (!node) continue;
    ports.push_back(SerialPortEntry{node, usb_details_of(device.get())});
  }
  // Sorting gives the listing, and the one-USB-port fallback in find_port_in, a stable order
  // across scans.
  std::sort(ports.begin(), ports.end(), [](const SerialPortEntry& a, const SerialPortEntry& b) {
    return natural_less(a.path, b.path);
  });
  return ports;
}

std::optional<std::string> normalize_usb_id(std::string_view input) {
  // Examples: " 0x03eb " gives "03EB", "+1a" gives "001A", "0x0x12" gives "0012", and "10000" or
  // "g1" give none. Repeated 0x prefixes are all removed.
  std::string_view s = text::trim(input);
  while (s.starts_with("0x")) s.remove_prefix(2);
  while (s.starts_with("0X")) s.remove_prefix(2);
  s = text::trim(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
    // The check runs after every digit, so the value never exceeds 0xFFFFF before it is refused.
    if (value > 0xFFFF) return std::nullopt;  // leading zeros never get here
  }
  return hex4(static_cast<std::uint16_t>(value));
}

std::optional<std::string> find_port_in(std::span<const SerialPortEntry> ports,
                                        std::string_view device_vid, std::string_view device_pid) {
  auto vid = normalize_usb_id(device_vid);
  auto pid = normalize_usb_id(device_pid);
  if (!vid || !pid) return std::nullopt;
  const SerialPortEntry* only_usb = nullptr;
  std::size_t usb_ports = 0;
  for (const auto& port : ports) {
    if (!port.usb) continue;
    // The first port in list order whose ids match wins. Ports without USB details are skipped.
    if (hex4(port.usb->vid) == *vid && hex4(port.usb->pid) == *pid) return port.path;
    ++usb_ports;
    only_usb = &port;
  }
  // When nothing matches but exactly one USB port exists, that port is chosen whatever its ids.
  // With two or more unmatched USB ports, nothing is chosen.
  if (usb_ports == 1) return only_usb->path;
  return std::nullopt;
}

std::optional<std::string> find_port() {
  const auto& cfg = config();
  // Ids that do not read as USB ids find nothing; the ports are not listed.
  if (!normalize_usb_id(cfg.device_vid) || !normalize_usb_id(cfg.device_pid)) return std::nullopt;
  auto ports = list_serial_ports();
  if (!ports) return std::nullopt;
  return find_port_in(*ports, cfg.device_vid, cfg.device_pid);
}

Result<SerialPort> open_port_with(const RuntimeConfig& cfg,
                                  const std::function<std::optional<std::string>()>& find,
                                  const PortOpener& opener,
                                  const std::function<void(std::chrono::milliseconds)>& pause) {
  std::string chosen;
  // A configured port path is used as it is, and detection is not run. The chosen path is trimmed
  // either way.
  if (!cfg.device_port.empty()) {
    chosen = cfg.device_port;
  } else if (auto found = find()) {
    chosen = std::move(*found);
  } else {
    return std::unexpected(DriverError::device_not_connected(
        fmt::format("Module QPA introuvable (VID={} PID={})", cfg.device_vid, cfg.device_pid)));
  }
  const std::string path(text::trim(chosen));

  std::string failure;
  // Only access refusals are retried, with a pause between attempts. Any other failure ends the
  // loop at once. serial::reset_seq is called only after a successful open.
  for (unsigned attempt = 1; attempt <= OPEN_ATTEMPTS; ++attempt) {
    auto port = opener(path, cfg.device_baud);
    if (port) {
      serial::reset_seq();
      return std::move(*port);
    }
    failure = std::move(port.error());
    // The loop breaks on the last attempt so that no pause follows it. The error then reports the
    // last failure text only.
    if (!is_refused_access(failure) || attempt == OPEN_ATTEMPTS) break;
    pause(OPEN_RETRY_DELAY);
  }
  return std::unexpected(
      DriverError::device_not_connected(fmt::format("Impossible d'ouvrir {} : {}", path, failure)));
}

Result<SerialPort> open_port() {
  // The real finder, opener and sleep are bound here. open_port_with takes them as parameters so
  // they can be replaced.
  return open_port_with(config(), find_port, SerialPort::open, sleep_for);
}

Result<std::vector<SerialPortEntry>> list_ports_task() {
  auto ports = list_serial_ports();
  if (!ports)
    return std::unexpected(DriverError::serial(fmt::format("Listage ports : {}", ports.error())));
  return std::move(*ports);
}

std::optional<std::string> detect_port_task() {
  // None when the configured ids are not valid USB ids, when listing fails, or when no port is
  // chosen.
  return find_port();
}

}  // namespace e_tarvo_driver::driver
