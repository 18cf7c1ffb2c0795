/*
 * Passes the process arguments to qxvchelperMain and exits with its result.
 */
#include "channelaccess/HelperMain.h"

int main(int argc, char** argv) { return qxvchelperMain(argc, argv); }
