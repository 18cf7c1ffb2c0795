// ScribotInit: finds, initialises and hands over signature pads; see Program.h.
#include "initialiser/Host.h"
#include "initialiser/PadDevice.h"
#include "initialiser/Program.h"

int main(int argc, char** argv) {
    scribotinit::SystemHost host;
    return scribotinit::runScribotInit(argc, argv, host, scribotinit::openPadDevice);
}
