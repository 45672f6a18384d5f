#include "base/kstWebSocket_Classes_SyncObjs.h"

// The lock and the list are header-only; this unit keeps the one-pair layout.
namespace kst {}
