// The push-to-talk sources beyond the page, made from the settings: the
// global key, the serial line, the CM108-class adapter and VOX. Each
// source's events go to one sink (the session's push-to-talk path), marked
// with the source.
//
//   ptt::Inputs inputs(engine, [&](PttSource s, ButtonEdge e) { ... }, voxAllowed);
//   inputs.Apply(store.GetSettings());   // again after every change
//   inputs.Status();                     // what works, and why not
//
// Thread-safe: Apply and Status from any task. The sink and `voxAllowed`
// are called on the sources' own tasks, never with the inputs' lock held;
// they must not call Apply. Destroying the inputs stops every source (a
// source still held reports its release first).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/engine_interface.h"
#include "platform/button_event.h"
#include "platform/global_key.h"
#include "ptt/cm108.h"
#include "ptt/press_book.h"
#include "ptt/serial_button.h"
#include "ptt/vox_watch.h"
#include "store/records.h"

namespace corvimesh::ptt {

using Sink = std::function<void(PttSource, platform::ButtonEdge)>;

struct InputsStatus {
  // Whether a key can work in every window here, and why not.
  bool keyGlobal = false;
  std::string keyGlobalWhy;
  // Why each chosen source does not work now; empty when it does (or when
  // none is chosen). In the language of the moment Status() was asked.
  std::string keyProblem;
  std::string serialProblem;
  std::string hidProblem;

  bool operator==(const InputsStatus&) const = default;
};

// How the sources are made; tests pass their own.
struct InputFactories {
  std::function<Result<std::unique_ptr<platform::GlobalKey>>(const platform::KeyChord&,
                                                             const platform::GlobalKeyOptions&, platform::OnButton)>
      key = platform::GlobalKey::Watch;
  std::function<Status()> keySupported = platform::GlobalKeySupported;
  SerialButtonOptions serial{};  // port and line come from the settings
  Cm108Options hid{};            // adapter and inputs come from the settings
};

class Inputs {
 public:
  Inputs(audio::EngineInterface& engine, Sink sink, std::function<bool()> voxAllowed, InputFactories factories = {});
  ~Inputs();
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;

  // Starts, stops or remakes each source whose settings changed. The first
  // call also learns whether this desktop offers a global key.
  void Apply(const store::Settings& s);
  InputsStatus Status() const;

 private:
  platform::OnButton to(PttSource s);

  audio::EngineInterface& engine_;
  const Sink sink_;
  const std::function<bool()> voxAllowed_;
  const InputFactories factories_;

  std::mutex applyMu_;  // one Apply at a time
  mutable std::mutex mu_;  // guards the fields below
  store::Settings applied_;
  bool keyGlobal_ = false;
  UserText keyGlobalWhy_;
  bool appliedOnce_ = false;
  UserText keyProblem_;  // why the key could not be had
  std::unique_ptr<platform::GlobalKey> key_;
  std::unique_ptr<SerialButton> serial_;
  std::unique_ptr<Cm108Button> hid_;
  std::unique_ptr<VoxWatch> vox_;
};

}  // namespace corvimesh::ptt
