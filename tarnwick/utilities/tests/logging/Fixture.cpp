// A shared object for the library loader's tests.
extern "C" __attribute__((visibility("default"))) int TarnwickFixtureAnswer()
{
    return 42;
}
