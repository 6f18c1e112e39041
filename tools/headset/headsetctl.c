/* Presses the headset stand-in's buttons and shows what it hears.
 *   headsetctl SOCKET COMMAND [ARG]   one command, prints the answer; exit 0 on "OK"
 *   headsetctl SOCKET watch           prints every callback line until the plug-in goes */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int connect_to(const char* path) {
    struct sockaddr_un addr;
    if (strlen(path) >= sizeof addr.sun_path) {
        fprintf(stderr, "headsetctl: socket path too long\n");
        return -1;
    }
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        fprintf(stderr, "headsetctl: cannot connect to %s: %s\n", path, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: headsetctl SOCKET COMMAND [ARG]\n");
        return 2;
    }
    char line[600] = "";
    for (int i = 2; i < argc; ++i) {
        if (strlen(line) + strlen(argv[i]) + 2 >= sizeof line) {
            fprintf(stderr, "headsetctl: command too long\n");
            return 2;
        }
        if (i > 2) strcat(line, " ");
        strcat(line, argv[i]);
    }
    strcat(line, "\n");
    int fd = connect_to(argv[1]);
    if (fd < 0) return 1;
    if (send(fd, line, strlen(line), MSG_NOSIGNAL) != (ssize_t)strlen(line)) return 1;
    const int watching = strcmp(argv[2], "watch") == 0;
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* Byte by byte up to the answer line, so that nothing after it is taken. */
    char answer[1024];
    size_t used = 0;
    int first = 1, ok = 0;
    for (;;) {
        char ch;
        ssize_t n = recv(fd, &ch, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (ch != '\n') {
            if (used + 1 < sizeof answer) answer[used++] = ch;
            continue;
        }
        answer[used] = '\0';
        used = 0;
        if (first) ok = strncmp(answer, "OK", 2) == 0;
        if (!watching || !first) printf("%s\n", answer);
        if (!watching) break;
        if (first && !ok) {
            fprintf(stderr, "headsetctl: %s\n", answer);
            break;
        }
        first = 0;
    }
    close(fd);
    return ok ? 0 : 1;
}
