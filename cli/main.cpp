// qjscan: turns a folder tree of audio and video files into one playlist for the player.
#include "cli/run.h"

int main(int argc, char** argv) { return qj::runMain(argc, argv); }
