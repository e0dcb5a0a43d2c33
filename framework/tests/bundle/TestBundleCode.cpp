// The code of the bundle the library tests load.
extern "C" __attribute__((visibility("default"))) int QNTestBundleAnswer()
{
    return 42;
}
