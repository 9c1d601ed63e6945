// The path of the network settings tool this host runs. It is the one build
// setting that differs between the host and the twin that the tests build
// over the GNOME tool, so it is compiled on its own: an executable that links
// its own definition first never takes this one from the library.
#include "platform/build_settings.h"

namespace talven::platform {

const char kNetworkSetupPath[] = TALVEN_NETWORKSETUP_PATH;

}  // namespace talven::platform
