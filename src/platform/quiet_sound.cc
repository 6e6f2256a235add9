#include "platform/quiet_sound.h"

#ifdef __linux__
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#endif

namespace corvimesh::platform {

#ifdef __linux__
namespace {

void dropAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
void dropJackMessage(const char*) {}

}  // namespace

void QuietSoundLibraries() {
  (void)snd_lib_error_set_handler(&dropAlsaMessage);
  jack_set_error_function(&dropJackMessage);
  jack_set_info_function(&dropJackMessage);
}
#else
void QuietSoundLibraries() {}
#endif

}  // namespace corvimesh::platform
