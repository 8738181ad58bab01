// Stands in for restic on the PATH: runs the real restic with the same argv[0]
// and arguments, its uploads limited so that a test can catch it mid-way.
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    std::vector<char*> args;
    args.push_back(argv[0]);
    char limit[] = "--limit-upload=256";
    args.push_back(limit);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(REAL_RESTIC, args.data());
    perror(REAL_RESTIC);
    return 71;
}
