// Stands in for qxvchelper behind the plug-in: reads frames from READ_FD and answers
// on WRITE_FD with its own plain frame code (so the plug-in's pipe is checked against
// an independent reader and writer). Its first packet tells its pid, its command line
// and its open fds. A data payload is a command for it, or else echoed:
//   die            exit at once (status 3)
//   ignore-stop    from now on a stop frame does not end it
//   big:N          answer N bytes
//   burst:N        answer N packets "packet <i>" in one write
//   empty          answer a packet of length 0
//   ping           answer a ping frame, then "after ping"
//   stall          answer "stalled <inode of its read pipe>" and never read again (it
//                  ends only when killed)
//   pause:MS       answer "paused", then read nothing for MS milliseconds
// Every non-data frame is logged as "frame <command> <length>" to the file named by
// QP_FAKE_HELPER_LOG; a stop frame ends it with status 0.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int g_in = -1;
int g_out = -1;

void logLine(const std::string& line) {
    const char* path = std::getenv("QP_FAKE_HELPER_LOG");
    if (path == nullptr) {
        return;
    }
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

bool readAll(void* buffer, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (n > 0) {
        const ssize_t r = read(g_in, p, n);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void writeAll(const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t w = write(g_out, bytes.data() + at, bytes.size() - at);
        if (w <= 0) {
            logLine("write failed");
            _exit(5);
        }
        at += static_cast<std::size_t>(w);
    }
}

void appendFrame(std::vector<std::uint8_t>& out, std::uint8_t command, const std::string& payload) {
    const std::size_t n = payload.size();
    out.push_back(command);
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.insert(out.end(), payload.begin(), payload.end());
}

void sendFrame(std::uint8_t command, const std::string& payload) {
    std::vector<std::uint8_t> out;
    appendFrame(out, command, payload);
    writeAll(out);
}

std::string hello(int argc, char** argv) {
    std::string text = "hello pid=" + std::to_string(getpid()) + " args=";
    for (int i = 0; i < argc; ++i) {
        text += (i ? "|" : "") + std::string(argv[i]);
    }
    text += " fds=";
    DIR* dir = opendir("/proc/self/fd");
    std::string fds;
    if (dir != nullptr) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(dir)) {
                continue;
            }
            fds += (fds.empty() ? "" : ",") + std::string(e->d_name);
        }
        closedir(dir);
    }
    return text + fds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return 1;
    }
    g_in = std::atoi(argv[1]);
    g_out = std::atoi(argv[2]);
    sendFrame(0x00, hello(argc, argv));
    bool ignoreStop = false;
    for (;;) {
        std::uint8_t header[4];
        if (!readAll(header, sizeof header)) {
            logLine("eof");
            return 4;
        }
        const std::size_t length = header[1] | header[2] << 8 | header[3] << 16;
        std::string payload(length, '\0');
        if (length != 0 && !readAll(payload.data(), length)) {
            logLine("eof");
            return 4;
        }
        if (header[0] != 0x00) {
            logLine("frame " + std::to_string(header[0]) + " " + std::to_string(length));
            if (header[0] == 0x2a && !ignoreStop) {
                return 0;
            }
            continue;
        }
        if (payload == "die") {
            _exit(3);
        } else if (payload == "ignore-stop") {
            ignoreStop = true;
            sendFrame(0x00, "ok");
        } else if (payload.rfind("big:", 0) == 0) {
            std::string big(std::strtoul(payload.c_str() + 4, nullptr, 10), '\0');
            for (std::size_t i = 0; i < big.size(); ++i) {
                big[i] = static_cast<char>(i * 7 + 1);
            }
            sendFrame(0x00, big);
        } else if (payload.rfind("burst:", 0) == 0) {
            std::vector<std::uint8_t> out;
            const unsigned long n = std::strtoul(payload.c_str() + 6, nullptr, 10);
            for (unsigned long i = 0; i < n; ++i) {
                appendFrame(out, 0x00, "packet " + std::to_string(i));
            }
            writeAll(out);
        } else if (payload == "stall") {
            struct stat pipeStat {};
            fstat(g_in, &pipeStat);
            sendFrame(0x00, "stalled " + std::to_string(pipeStat.st_ino));
            for (;;) {
                pause();
            }
        } else if (payload.rfind("pause:", 0) == 0) {
            sendFrame(0x00, "paused");
            const unsigned long ms = std::strtoul(payload.c_str() + 6, nullptr, 10);
            timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
            while (nanosleep(&left, &left) == -1) {
            }
        } else if (payload == "empty") {
            sendFrame(0x00, "");
        } else if (payload == "ping") {
            std::vector<std::uint8_t> out;
            appendFrame(out, 0x80, "");
            appendFrame(out, 0x00, "after ping");
            writeAll(out);
        } else {
            sendFrame(0x00, payload);
        }
    }
}
