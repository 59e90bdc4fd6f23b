/* Stands in for the programs the installer's steps call (id, sudo, chown, chmod) in a
 * root that holds nothing else: appends its name and arguments as one line to
 * /standin.log and succeeds. Linked statically, so it needs no more from the root than
 * the installer does. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char line[4096];
  size_t n = 0;
  for (int i = 0; i < argc; ++i) {
    const char* word = argv[i];
    if (i == 0 && strrchr(word, '/')) word = strrchr(word, '/') + 1;
    const size_t len = strlen(word);
    if (n + len + 2 > sizeof line) return 2;
    if (i > 0) line[n++] = ' ';
    memcpy(line + n, word, len);
    n += len;
  }
  line[n++] = '\n';
  const int fd = open("/standin.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, line, n) != (ssize_t)n) return 3;
  return close(fd) == 0 ? 0 : 4;
}
