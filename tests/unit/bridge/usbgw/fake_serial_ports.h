/*
 * Implements platform::SerialPorts in memory, with one Port record per name in a map guarded by
 * one mutex. Test-side setters change a port's listing, whether it can be opened, its device
 * number and its input lines. List and Open serve the client, and each opened Device keeps the
 * device number it was opened on, so after Unplug, Replug or Break its reads and writes fail with
 * "Input/output error" until the port is opened again. Output line changes are kept in order as
 * text, and each read wakes WaitForReads.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/serial_ports.h"

namespace bridge::usbgw::testing {

// Serial ports in memory: the test lists, plugs out and in, makes them fail and drives their
// input lines; each port remembers its output lines and how they changed.
class FakeSerialPorts final : public platform::SerialPorts {
 public:
  struct Port {
    bool listed = true;
    bool openable = true;
    // Plugging out and in makes a new device: handles of the old one stay dead.
    int device = 0;
    // Input lines returned by every read on the current device.
    platform::ModemLines lines;
    bool dtr = false;
    bool rts = false;
    // Counts successful opens only.
    int opens = 0;
    // Counts failed reads too.
    int reads = 0;
    // "DTR 1", "RTS 0", ... in order.
    std::vector<std::string> changes;
  };

  void Add(const std::string& name) {
    std::lock_guard lock(mu_);
    // Replaces any earlier record, resetting its history.
    ports_[name] = Port{};
  }
  void SetListFails(bool fails) {
    std::lock_guard lock(mu_);
    listFails_ = fails;
  }
  void SetOpenable(const std::string& name, bool openable) {
    std::lock_guard lock(mu_);
    // Indexing with [] creates a default record for an unknown name, here and in the other
    // setters.
    ports_[name].openable = openable;
  }
  void Unplug(const std::string& name) {
    std::lock_guard lock(mu_);
    ports_[name].listed = false;
    ++ports_[name].device;
  }
  void Replug(const std::string& name) {
    std::lock_guard lock(mu_);
    ports_[name].listed = true;
    // Bumps the number again, so a handle kept from before the unplug stays dead.
    ++ports_[name].device;
  }
  // Makes reads and writes of the open device fail while the port stays listed.
  void Break(const std::string& name) {
    std::lock_guard lock(mu_);
    ++ports_[name].device;
  }
  void SetLines(const std::string& name, platform::ModemLines lines) {
    std::lock_guard lock(mu_);
    ports_[name].lines = lines;
  }
  Port State(const std::string& name) const {
    std::lock_guard lock(mu_);
    // Returns a copy, so callers read one consistent snapshot without holding the lock; at()
    // throws for a name never added.
    return ports_.at(name);
  }
  // Waits until the port's lines have been read `count` more times than now.
  bool WaitForReads(const std::string& name, int count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // The target is taken under the lock, and the predicate is checked again after each wake-up.
    const int target = ports_[name].reads + count;
    return cv_.wait_for(lock, timeout, [&] { return ports_[name].reads >= target; });
  }

  base::Result<std::vector<std::string>> List() override {
    std::lock_guard lock(mu_);
    if (listFails_)
      return base::Error("enumeration failed");
    std::vector<std::string> names;
    for (const auto& [name, port] : ports_) {
      if (port.listed)
        names.push_back(name);
    }
    return names;
  }

  base::Result<std::unique_ptr<platform::SerialDevice>> Open(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = ports_.find(name);
    if (it == ports_.end() || !it->second.listed)
      return base::Error("unable to open serial port " + name + ": No such file or directory");
    if (!it->second.openable)
      return base::Error("unable to open serial port " + name + ": Device or resource busy");
    Port& port = it->second;
    // Opening asserts DTR and RTS, recorded only if they were low, so a new port logs "DTR 1" and
    // "RTS 1".
    ++port.opens;
    setLine(port, "DTR", port.dtr, true);
    setLine(port, "RTS", port.rts, true);
    return std::unique_ptr<platform::SerialDevice>(
        std::make_unique<Device>(*this, name, port.device));
  }

 private:
  class Device final : public platform::SerialDevice {
   public:
    Device(FakeSerialPorts& ports, std::string name, int device)
        : ports_(ports), name_(std::move(name)), device_(device) {}
    base::Error SetDtr(bool asserted) override {
      return ports_.write(name_, device_, "DTR", asserted);
    }
    base::Error SetRts(bool asserted) override {
      return ports_.write(name_, device_, "RTS", asserted);
    }
    base::Result<platform::ModemLines> GetModemLines() override {
      return ports_.read(name_, device_);
    }

   private:
    FakeSerialPorts& ports_;
    std::string name_;
    int device_;
  };

  static void setLine(Port& port, const char* line, bool& state, bool asserted) {
    // Only real changes are recorded, so writing the same level again adds nothing to changes.
    if (state == asserted)
      return;
    state = asserted;
    port.changes.push_back(std::string(line) + (asserted ? " 1" : " 0"));
  }

  base::Error write(const std::string& name, int device, const char* line, bool asserted) {
    std::lock_guard lock(mu_);
    Port& port = ports_[name];
    // A handle from an older device number changes nothing and fails.
    if (port.device != device)
      return base::Error("Input/output error");
    // Any line name starting with 'D' selects DTR; every other name selects RTS.
    setLine(port, line, line[0] == 'D' ? port.dtr : port.rts, asserted);
    return {};
  }

  base::Result<platform::ModemLines> read(const std::string& name, int device) {
    std::lock_guard lock(mu_);
    Port& port = ports_[name];
    // The count and the wake-up come before the device check, so WaitForReads also sees reads that
    // fail.
    ++port.reads;
    cv_.notify_all();
    if (port.device != device)
      return base::Error("Input/output error");
    return port.lines;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Port> ports_;
  bool listFails_ = false;
};

}  // namespace bridge::usbgw::testing
