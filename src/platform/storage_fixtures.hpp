// Scripted backends of the storage facilities, for the cases no real machine
// produces: HRESULT failures, slow or endless enumerations under a fake clock,
// null or out-of-range properties, handles whose control replies are given
// byte for byte, and device trees of any shape.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/device_tree.hpp"
#include "platform/disk_handle.hpp"
#include "platform/storage_wmi.hpp"
#include "platform/windows_layouts.hpp"

namespace morva::platform {

// One answer of the enumerator, and how far the clock moves while it is given.
struct ScriptedNext {
  WmiNext next;
  std::chrono::milliseconds clock_advance{0};
};

struct ScriptedQuery {
  std::optional<ComFailure> exec_failure;
  std::vector<ScriptedNext> steps;  // after the last step: the end of the enumeration
  // When set, the enumeration never ends: this answer repeats after the steps.
  std::optional<ScriptedNext> repeat;
};

inline ScriptedNext scripted_object(WmiObject object) {
  return ScriptedNext{WmiNext{win::S_OK, true, std::make_shared<const WmiObject>(std::move(object))}, {}};
}

class FixtureStorage : public StorageProvider {
 public:
  ManualClock* clock = nullptr;
  std::map<std::string, ComFailure> connect_failures;  // by namespace
  std::map<std::string, ScriptedQuery> queries;        // by query text
  Result<std::string> executable = std::string("C:\\Program Files\\Morva Clone\\morva-clone-gui.exe");
  DeviceDisk executable_disk_by_device;
  int connections_made = 0;

  std::expected<std::unique_ptr<WmiService>, ComFailure> connect(const std::string& ns, bool& owns) override {
    owns = true;
    if (auto it = connect_failures.find(ns); it != connect_failures.end()) return std::unexpected(it->second);
    ++connections_made;
    return std::make_unique<Service>(this);
  }
  Result<std::string> executable_path() override { return executable; }
  DeviceDisk executable_device_disk() override { return executable_disk_by_device; }

 private:
  class Enumerator : public WmiEnumerator {
   public:
    Enumerator(FixtureStorage* owner, ScriptedQuery q) : owner_(owner), q_(std::move(q)) {}
    WmiNext next(std::chrono::milliseconds) override {
      const ScriptedNext* step = nullptr;
      if (index_ < q_.steps.size())
        step = &q_.steps[index_++];
      else if (q_.repeat)
        step = &*q_.repeat;
      if (!step) return WmiNext{win::WBEM_S_FALSE, false, nullptr};
      if (owner_->clock) owner_->clock->advance(step->clock_advance);
      return step->next;
    }

   private:
    FixtureStorage* owner_;
    ScriptedQuery q_;
    size_t index_ = 0;
  };
  class Service : public WmiService {
   public:
    explicit Service(FixtureStorage* owner) : owner_(owner) {}
    std::expected<std::unique_ptr<WmiEnumerator>, ComFailure> exec_query(const std::string&, const std::string& query,
                                                                         long) override {
      auto it = owner_->queries.find(query);
      if (it == owner_->queries.end()) return std::unexpected(ComFailure{win::WBEM_E_INVALID_QUERY, std::nullopt});
      if (it->second.exec_failure) return std::unexpected(*it->second.exec_failure);
      return std::make_unique<Enumerator>(owner_, it->second);
    }

   private:
    FixtureStorage* owner_;
  };
};

// A handle whose replies are given per control code.
struct ScriptedReply {
  std::vector<uint8_t> bytes;          // copied into the output buffer (truncated to it)
  std::optional<uint32_t> returned;    // the count reported; default: bytes copied
  std::optional<int> error_errno;      // the call fails with this system error
};

class ScriptedHandle : public DeviceHandle {
 public:
  std::map<uint32_t, ScriptedReply> replies;
  // Replies chosen by the first input word (a property id or a port number).
  std::map<std::pair<uint32_t, uint32_t>, ScriptedReply> replies_by_input;

  Result<uint32_t> io_control(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) override {
    const ScriptedReply* r = nullptr;
    if (auto it = replies_by_input.find({code, win::get_u32(in, 0)}); it != replies_by_input.end())
      r = &it->second;
    else if (auto it2 = replies.find(code); it2 != replies.end())
      r = &it2->second;
    if (!r) return fail_errno(25 /* ENOTTY */, "unsupported control code");
    if (r->error_errno) return fail_errno(*r->error_errno, "control call failed");
    size_t n = std::min(out.size(), r->bytes.size());
    if (n > 0) std::memcpy(out.data(), r->bytes.data(), n);
    return r->returned.value_or(static_cast<uint32_t>(n));
  }
};

// Opens scripted handles by path; each open makes a fresh handle.
class FixtureOpener : public DeviceOpener {
 public:
  std::map<std::string, std::function<std::unique_ptr<DeviceHandle>()>> devices;
  Result<std::unique_ptr<DeviceHandle>> open(const std::string& path, const OpenOptions&) override {
    auto it = devices.find(path);
    if (it == devices.end()) return fail_errno(2 /* ENOENT */, "cannot open " + path);
    return it->second();
  }
};

// Volume names handed out in order (each should end with "\\").
class FixtureVolumeSource : public VolumeSource {
 public:
  std::vector<std::string> names;
  std::optional<int> fail_after_errno;  // the walk fails with this error after the names
  Result<std::unique_ptr<VolumeEnumerator>> find_volumes() override {
    return std::unique_ptr<VolumeEnumerator>(std::make_unique<Walk>(names, fail_after_errno));
  }

 private:
  class Walk : public VolumeEnumerator {
   public:
    Walk(std::vector<std::string> n, std::optional<int> e) : names_(std::move(n)), fail_(e) {}
    Result<bool> next(std::span<char16_t> buffer) override {
      if (index_ >= names_.size()) {
        if (fail_) return fail_errno(*fail_, "FindNextVolumeW");
        return false;
      }
      auto units = utf16_from_utf8(names_[index_++]);
      size_t n = std::min(units.size(), buffer.size());
      std::copy(units.begin(), units.begin() + static_cast<long>(n), buffer.begin());
      if (n < buffer.size()) buffer[n] = 0;
      return true;
    }

   private:
    std::vector<std::string> names_;
    std::optional<int> fail_;
    size_t index_ = 0;
  };
};

struct FixtureNode {
  std::optional<std::string> parent;
  std::optional<std::string> service;
  std::optional<std::string> driver;
  std::optional<std::string> instance_id;
};

class FixtureDeviceTree : public DeviceTree {
 public:
  std::map<std::string, std::vector<DeviceInterface>> interfaces;  // by class
  std::map<std::string, FixtureNode> nodes;

  std::optional<DeviceInterface> enum_interface(std::string_view guid, uint32_t index) override {
    auto it = interfaces.find(std::string(guid));
    if (it == interfaces.end() || index >= it->second.size()) return std::nullopt;
    return it->second[index];
  }
  std::optional<DevInst> parent(const DevInst& n) override {
    auto it = nodes.find(n.id);
    if (it == nodes.end() || !it->second.parent) return std::nullopt;
    return DevInst{*it->second.parent};
  }
  std::optional<std::vector<uint8_t>> registry_property(const DevInst& n, uint32_t property, size_t) override {
    auto it = nodes.find(n.id);
    if (it == nodes.end()) return std::nullopt;
    const auto& v = property == win::CM_DRP_SERVICE ? it->second.service : it->second.driver;
    if (!v) return std::nullopt;
    return utf16le_bytes(utf16_from_utf8(*v), true);
  }
  std::optional<std::u16string> device_id(const DevInst& n, size_t) override {
    auto it = nodes.find(n.id);
    if (it == nodes.end() || !it->second.instance_id) return std::nullopt;
    return utf16_from_utf8(*it->second.instance_id);
  }
};

}  // namespace morva::platform
