#include "ptt/inputs.h"

#include "texts/catalogue.h"

#include <algorithm>

namespace corvimesh::ptt {

Inputs::Inputs(audio::EngineInterface& engine, Sink sink, std::function<bool()> voxAllowed, InputFactories factories)
    : engine_(engine), sink_(std::move(sink)), voxAllowed_(std::move(voxAllowed)), factories_(std::move(factories)) {}

Inputs::~Inputs() {
  // Each source joins its task, which may be delivering an event now: that
  // event does not need the lock.
  std::unique_ptr<platform::GlobalKey> key;
  std::unique_ptr<SerialButton> serial;
  std::unique_ptr<Cm108Button> hid;
  std::unique_ptr<VoxWatch> vox;
  {
    std::lock_guard lock(mu_);
    key = std::move(key_);
    serial = std::move(serial_);
    hid = std::move(hid_);
    vox = std::move(vox_);
  }
}

platform::OnButton Inputs::to(PttSource s) {
  return [this, s](const platform::ButtonEvent& e) { sink_(s, e.edge); };
}

void Inputs::Apply(const store::Settings& s) {
  std::lock_guard applying(applyMu_);
  // The old sources are stopped outside the lock, after being taken out of
  // it: stopping one waits for its task, whose events go to the sink.
  std::unique_ptr<platform::GlobalKey> oldKey;
  std::unique_ptr<SerialButton> oldSerial;
  std::unique_ptr<Cm108Button> oldHid;
  std::unique_ptr<VoxWatch> oldVox;
  store::Settings before;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    before = applied_;
    first = !appliedOnce_;
    applied_ = s;
    appliedOnce_ = true;
    if (first || s.PttKey != before.PttKey || s.PttKeySwallow != before.PttKeySwallow) oldKey = std::move(key_);
    if (first || s.PttSerialPort != before.PttSerialPort || s.PttSerialLine != before.PttSerialLine) {
      oldSerial = std::move(serial_);
    }
    if (first || s.PttHidAdapter != before.PttHidAdapter || s.PttHidInputs != before.PttHidInputs) {
      oldHid = std::move(hid_);
    }
    if (first || s.Vox != before.Vox || s.VoxThresholdDb != before.VoxThresholdDb || s.VoxHangMs != before.VoxHangMs) {
      oldVox = std::move(vox_);
    }
  }
  const bool remakeKey = first || s.PttKey != before.PttKey || s.PttKeySwallow != before.PttKeySwallow;
  const bool remakeSerial = first || s.PttSerialPort != before.PttSerialPort || s.PttSerialLine != before.PttSerialLine;
  const bool remakeHid = first || s.PttHidAdapter != before.PttHidAdapter || s.PttHidInputs != before.PttHidInputs;
  const bool remakeVox =
      first || s.Vox != before.Vox || s.VoxThresholdDb != before.VoxThresholdDb || s.VoxHangMs != before.VoxHangMs;
  // Each old source reports its own release as it stops.
  oldKey.reset();
  oldSerial.reset();
  oldHid.reset();
  oldVox.reset();

  std::unique_ptr<platform::GlobalKey> key;
  UserText keyProblem;
  if (remakeKey && !s.PttKey.empty()) {
    if (auto chord = platform::ParseKeyChord(s.PttKey); !chord) {
      keyProblem = chord.error().text();
    } else if (auto made = factories_.key(*chord, {.swallow = s.PttKeySwallow}, to(PttSource::kKey)); !made) {
      keyProblem = made.error().text();
    } else {
      key = std::move(*made);
    }
  }
  std::unique_ptr<SerialButton> serial;
  if (remakeSerial && !s.PttSerialPort.empty()) {
    SerialButtonOptions o = factories_.serial;
    o.port = s.PttSerialPort;
    o.line = ParseSerialLine(s.PttSerialLine).value_or(SerialLine::kCts);
    serial = std::make_unique<SerialButton>(std::move(o), to(PttSource::kSerial));
  }
  std::unique_ptr<Cm108Button> hid;
  if (remakeHid && !s.PttHidAdapter.empty()) {
    Cm108Options o = factories_.hid;
    o.adapter = s.PttHidAdapter;
    o.inputs = static_cast<std::uint8_t>(std::clamp(s.PttHidInputs, 1, static_cast<int>(kCm108AnyInput)));
    hid = std::make_unique<Cm108Button>(std::move(o), to(PttSource::kHid));
  }
  std::unique_ptr<VoxWatch> vox;
  if (remakeVox && s.Vox) {
    const VoxSettings v{.thresholdDb = std::clamp<double>(s.VoxThresholdDb, kMinVoxThresholdDb, kMaxVoxThresholdDb),
                        .hang = std::clamp(std::chrono::milliseconds(s.VoxHangMs), kMinVoxHang, kMaxVoxHang)};
    vox = std::make_unique<VoxWatch>(engine_, v, voxAllowed_, to(PttSource::kVox));
  }

  ::corvimesh::Status supported = first ? factories_.keySupported() : ::corvimesh::Status{};
  std::lock_guard lock(mu_);
  if (first) {
    keyGlobal_ = supported.has_value();
    keyGlobalWhy_ = supported ? UserText() : supported.error().text();
  }
  if (remakeKey) {
    key_ = std::move(key);
    keyProblem_ = std::move(keyProblem);
  }
  if (remakeSerial) serial_ = std::move(serial);
  if (remakeHid) hid_ = std::move(hid);
  if (remakeVox) vox_ = std::move(vox);
}

InputsStatus Inputs::Status() const {
  InputsStatus st;
  std::lock_guard lock(mu_);
  st.keyGlobal = keyGlobal_;
  st.keyGlobalWhy = Render(keyGlobalWhy_);
  st.keyProblem = Render(keyProblem_);
  if (key_) st.keyProblem = key_->Problem();
  if (serial_) st.serialProblem = serial_->Problem();
  if (hid_) st.hidProblem = hid_->Problem();
  return st;
}

}  // namespace corvimesh::ptt
