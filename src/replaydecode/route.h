// Route decoding and the actor pass, as the pipeline uses them: the stream read, the pawn route
// and the names, each in a file of its own.
#pragma once

#include "replaydecode/names.h"
#include "replaydecode/pawnroute.h"
#include "replaydecode/stream.h"
