// va-duvov: the site agent of the SD-WAN.
#include "agent/entry.h"

int main(int argc, char** argv) { return agent::Main(argc, argv); }
