// Whether the network is metered, as GIO's network monitor says (NetworkManager's "metered" guess or the
// person's setting of the connection). Asked on the main thread, where the monitor's properties change.

#include "common/test_hooks.h"
#include "shell/gtk/gtk_platform.h"

namespace korvanta::shell::gtk {

bool GtkPlatform::network_metered() {
  if (auto answer = test_network_metered()) return *answer;
  bool metered = false;
  if (!post_and_wait(*this, [&metered] {
        metered = g_network_monitor_get_network_metered(g_network_monitor_get_default()) != FALSE;
      }))
    return false;
  return metered;
}

}  // namespace korvanta::shell::gtk
