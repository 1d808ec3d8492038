// Zone control behind the zone commands: pellax_players and pellax_sonos, answers turned into their JSON records.
#pragma once

#include "zone_commands.hpp"

namespace pellax_desktop::sonos {

// Fills every operation of `zones` (not `sink` and not `runtime`).
void bind_zone_operations(ZoneServices& zones);

}  // namespace pellax_desktop::sonos
