// qv-peer's clipboard verb: turns clipboard sharing on in the data folder
// DIR, starts the receiver, the nearby scan and a visible advert, and prints
// one JSON line per clipboard event:
//
//   qv-peer clip DIR [--text TEXT | --files PATH... | --fetch OUT]
//
// {"event":"Text","clip_id","origin_device","text"}, {"event":"FilesPending",
// "clip_id","origin_device","files":[{"name","size"}]}, {"event":"FilesReady",
// "clip_id","paths"}, {"event":"Failed","clip_id","error"} and
// {"event":"HistoryChanged"}. With --text it waits (15 s at most) for a
// device of the account to push to, publishes the text as the pasteboard
// watcher would, prints {"published":CLIP_ID,"targets":N,"sent":M} and exits
// 0 when M >= 1, else 1. With --files it waits the same way, publishes the
// paths as one file clip, prints {"published":CLIP_ID} and serves it until
// standard input closes. With --fetch it fetches each clip announced to it
// and copies its files through the clip stream into OUT, under their names
// inside the clip, printing {"fetched":CLIP_ID,"files":[…]} (or
// {"fetch_failed":CLIP_ID,"error"}). Otherwise it runs until standard input
// closes.
// Exit 2: a bad command line.
#pragma once

#include <string>
#include <vector>

namespace qv::peer {

// argv as main has it, argv[1] being "clip".
int run_clip_verb(const std::vector<std::string>& argv);

}  // namespace qv::peer
