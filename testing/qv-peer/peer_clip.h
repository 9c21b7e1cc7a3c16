// qv-peer's clipboard verb: turns clipboard sharing on in the data folder
// DIR, starts the receiver, the nearby scan and a visible advert, and prints
// one JSON line per clipboard event:
//
//   qv-peer clip DIR [--text TEXT]
//
// {"event":"Text","clip_id","origin_device","text"}, {"event":"FilesPending",
// "clip_id","origin_device","files":[{"name","size"}]}, {"event":"FilesReady",
// "clip_id","paths"}, {"event":"Failed","clip_id","error"} and
// {"event":"HistoryChanged"}. With --text it waits (15 s at most) for a
// device of the account to push to, publishes the text as the pasteboard
// watcher would, prints {"published":CLIP_ID,"targets":N,"sent":M} and exits
// 0 when M >= 1, else 1. Without it, it runs until standard input closes.
// Exit 2: a bad command line.
#pragma once

#include <string>
#include <vector>

namespace qv::peer {

// argv as main has it, argv[1] being "clip".
int run_clip_verb(const std::vector<std::string>& argv);

}  // namespace qv::peer
