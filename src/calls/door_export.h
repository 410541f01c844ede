// The further doors of the full library are exported C names; everything
// else stays hidden.
#pragma once

#define DOOR_EXPORT extern "C" __attribute__((visibility("default")))
