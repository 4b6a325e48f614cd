// Says whether an address is one the updater would fetch, for the configure
// step, which seals the build's feed address into the host bundle only then:
// exit status 0 for an acceptable address, 1 for any other, 2 for a wrong
// call. Built by the configure step from this file and the updater's own rule.

#include <cstdio>

#include "Platform/Updater/FeedAddress.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: duskway-update-feed-address ADDRESS\n", stderr);
        return 2;
    }
    return platform::acceptableFeedURL(argv[1]) ? 0 : 1;
}
