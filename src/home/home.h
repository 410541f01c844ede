// The metadata directory's protocol, as the rest of the library sees it: the
// names it holds (home_names), each file's meta file (meta_file) and whom it
// belongs to (meta_identity, lasting_identity) and whom it is taken from
// (meta_trust), the lock that serializes processes on one file (meta_lock),
// the intent entries that name writes before they happen (write_intent) and
// how their writers are known to be at work (writer_presence), the
// bytes a rebuild displaces (displaced_bytes), the order of syncs that keeps
// all of it consistent across a power cut (sync_order), and which files are
// protected at all (protectable). Code outside this folder includes this
// header only.
#pragma once

#include "home/displaced_bytes.h"
#include "home/home_names.h"
#include "home/lasting_identity.h"
#include "home/meta_file.h"
#include "home/meta_identity.h"
#include "home/meta_lock.h"
#include "home/meta_trust.h"
#include "home/protectable.h"
#include "home/sync_order.h"
#include "home/write_intent.h"
#include "home/writer_presence.h"
