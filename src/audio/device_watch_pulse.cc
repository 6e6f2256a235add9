// The sound server's devices through libpulse, which PipeWire's PulseAudio
// interface speaks too. One context on a threaded main loop: subscribed to
// sinks and sources, their lists fetched again whenever one is added or
// removed; when the server is not there or goes away, a new context tries
// again every kRetryInterval.
#include <alsa/asoundlib.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "audio/device_watch.h"

namespace corvimesh::audio {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetryInterval = 2s;

class PulseDeviceWatch final : public DeviceWatch {
 public:
  explicit PulseDeviceWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    connect();
    pa_threaded_mainloop_unlock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      drop();
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  ~PulseDeviceWatch() override {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    closing_ = true;
    drop();
    if (retry_ != nullptr) api()->time_free(retry_);
    retry_ = nullptr;
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  bool ServerRunning() override {
    std::lock_guard lock(mu_);
    return running_;
  }

  std::vector<ServerDevice> Devices(Direction dir) override {
    std::lock_guard lock(mu_);
    return dir == Direction::kPlayback ? sinks_ : sources_;
  }

  bool MayHaveDevice() override {
    if (ServerRunning()) return true;
    int card = -1;
    return snd_card_next(&card) == 0 && card >= 0;
  }

 private:
  pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop_); }

  // The rest runs with the main loop's lock held: on its own task, or in
  // the constructor and destructor.

  void connect() {
    context_ = pa_context_new(api(), "Corvimesh");
    if (context_ == nullptr) return scheduleRetry();
    pa_context_set_state_callback(context_, &PulseDeviceWatch::onState, this);
    pa_context_set_subscribe_callback(context_, &PulseDeviceWatch::onEvent, this);
    // Never starts a server: the desktop runs one, or the user does.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      drop();
      scheduleRetry();
    }
  }

  // Forgets the context; its callbacks are cut first, so none comes later.
  void drop() {
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    pending_ = 0;
    again_ = false;
  }

  void scheduleRetry() {
    if (closing_ || retry_ != nullptr) return;
    timeval tv{};
    pa_timeval_add(pa_gettimeofday(&tv), std::chrono::duration_cast<std::chrono::microseconds>(kRetryInterval).count());
    retry_ = api()->time_new(api(), &tv, &PulseDeviceWatch::onRetry, this);
  }

  static void onRetry(pa_mainloop_api* a, pa_time_event* e, const timeval*, void* user) {
    auto* self = static_cast<PulseDeviceWatch*>(user);
    a->time_free(e);
    self->retry_ = nullptr;
    self->connect();
  }

  static void onState(pa_context* c, void* user) {
    auto* self = static_cast<PulseDeviceWatch*>(user);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        pa_operation_unref(pa_context_subscribe(
            c, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
            nullptr));
        self->fetch();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->drop();
        self->publish(false, {}, {});
        self->scheduleRetry();
        break;
      default:
        break;
    }
  }

  static void onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
    // A device's volume or state changing says nothing about which exist.
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      static_cast<PulseDeviceWatch*>(user)->fetch();
    }
  }

  // Both lists, fetched anew; published once both have come. A change
  // while a fetch runs is fetched again after it, not mixed into it.
  void fetch() {
    if (context_ == nullptr) return;
    if (pending_ > 0) {
      again_ = true;
      return;
    }
    pending_ = 2;
    nextSinks_.clear();
    nextSources_.clear();
    pa_operation_unref(pa_context_get_sink_info_list(context_, &PulseDeviceWatch::onSink, this));
    pa_operation_unref(pa_context_get_source_info_list(context_, &PulseDeviceWatch::onSource, this));
  }

  static void onSink(pa_context*, const pa_sink_info* i, int eol, void* user) {
    auto* self = static_cast<PulseDeviceWatch*>(user);
    if (eol == 0 && i != nullptr) {
      self->nextSinks_.push_back(described(i->name, i->description));
    } else if (eol != 0) {
      self->listed();
    }
  }

  static void onSource(pa_context*, const pa_source_info* i, int eol, void* user) {
    auto* self = static_cast<PulseDeviceWatch*>(user);
    if (eol == 0 && i != nullptr) {
      // What a sink plays is no microphone.
      if (i->monitor_of_sink == PA_INVALID_INDEX) self->nextSources_.push_back(described(i->name, i->description));
    } else if (eol != 0) {
      self->listed();
    }
  }

  static ServerDevice described(const char* name, const char* description) {
    ServerDevice d{name != nullptr ? name : "", description != nullptr ? description : ""};
    if (d.description.empty()) d.description = d.name;
    return d;
  }

  void listed() {
    if (--pending_ > 0) return;
    publish(true, std::move(nextSinks_), std::move(nextSources_));
    if (std::exchange(again_, false)) fetch();
  }

  void publish(bool running, std::vector<ServerDevice> sinks, std::vector<ServerDevice> sources) {
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      changed = running != running_ || sinks != sinks_ || sources != sources_;
      running_ = running;
      sinks_ = std::move(sinks);
      sources_ = std::move(sources);
    }
    if (changed && !closing_ && changed_) changed_();
  }

  const std::function<void()> changed_;
  pa_threaded_mainloop* loop_ = nullptr;

  // Under the main loop's lock.
  pa_context* context_ = nullptr;
  pa_time_event* retry_ = nullptr;
  bool closing_ = false;
  int pending_ = 0;     // lists of the running fetch yet to come
  bool again_ = false;  // fetch again once it is done
  std::vector<ServerDevice> nextSinks_, nextSources_;

  std::mutex mu_;  // guards what the other tasks read
  bool running_ = false;
  std::vector<ServerDevice> sinks_, sources_;
};

}  // namespace

std::unique_ptr<DeviceWatch> DeviceWatch::New(std::function<void()> changed) {
  return std::make_unique<PulseDeviceWatch>(std::move(changed));
}

}  // namespace corvimesh::audio
