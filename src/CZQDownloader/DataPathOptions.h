// How a download lays out its requests and its temporary file (engine options, off by
// default: the layout a host sees stays the plain one).
#pragma once

struct DataPathOptions {
    // No reservation where reserving writes zeros (tmpfs); the free-space check stays.
    bool bNoZeroFill = false;
    // A part asks for several consecutive blocks in one request, so its connection never
    // waits a round trip between blocks (MultiBlockDownloaderRuns.cpp).
    bool bBlockRuns = false;
    // The probe asks for the first block and its answer, body unread, becomes the first
    // part's request (or the one stream without ranges): one round trip per file
    // (MultiBlockDownloaderFirstRequest.cpp).
    bool bProbeIsFirstRequest = false;
};
