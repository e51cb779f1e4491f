// Runs a fuzz target on every file of its seed corpus, without libFuzzer:
// what a coverage build (gcc) uses to count what the seeds reach. Each
// argument is a corpus directory or a single input. A property the target
// checks still aborts the run.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Not every target has one.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The inputs an argument names, with absolute paths: the target's set-up
// may change the working directory.
void add_inputs(const char* argument, std::vector<std::string>& inputs) {
    char* absolute = realpath(argument, nullptr);
    if (absolute == nullptr) {
        perror(argument);
        exit(1);
    }
    std::string path = absolute;
    free(absolute);
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        inputs.push_back(path);
        return;
    }
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) inputs.push_back(path + "/" + name);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) add_inputs(argv[i], inputs);
    // Only files: libFuzzer reads the corpus itself after the set-up.
    int setup_argc = 1;
    char** setup_argv = argv;
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&setup_argc, &setup_argv);
    for (const std::string& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) {
            fprintf(stderr, "replay: cannot read %s\n", input.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
    printf("replay: %zu inputs\n", inputs.size());
    return 0;
}
