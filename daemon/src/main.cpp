#include "DaemonEntry.h"

int main(int argc, char** argv)
{
    return qndd::Main(argc, argv);
}
