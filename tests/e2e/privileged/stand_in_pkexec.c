/* A stand-in for pkexec, installed setuid root by the privileged-step tests: the administrator "enters the
 * password" only after an attacker of the user's has had its turn.
 *
 *   stand_in_pkexec <absolute program> [arguments...]
 *
 * With KORVANTA_PROMPT_ANSWER set to "cancel" or "refuse", it ends at once as pkexec does when the person
 * cancels the prompt (126) or may not act as the administrator (127), and starts nothing.
 *
 * With KORVANTA_ATTACK set, that shell command first runs as the user who started this (real and effective
 * ids the user's), and is waited for, as a process of the user's could act while the prompt is open. Then
 * the program runs as root with what pkexec gives it: a new environment holding PKEXEC_UID (the user), a
 * fixed PATH, and KORVANTA_PAUSE_AT if set (test builds stop there). Standard input and output pass through.
 */
#define _GNU_SOURCE
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') {
    fprintf(stderr, "stand_in_pkexec: an absolute program path is needed\n");
    return 127;
  }
  const char* answer = getenv("KORVANTA_PROMPT_ANSWER");
  if (answer && strcmp(answer, "cancel") == 0) return 126;
  if (answer && strcmp(answer, "refuse") == 0) return 127;
  const uid_t user = getuid();
  const gid_t group = getgid();
  const char* attack = getenv("KORVANTA_ATTACK");
  if (attack && *attack) {
    pid_t pid = fork();
    if (pid < 0) return 127;
    if (pid == 0) {
      if (setgroups(0, NULL) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0) _exit(127);
      /* The attacker's output must not reach the program's pipe. */
      dup2(STDERR_FILENO, STDOUT_FILENO);
      execl("/bin/sh", "sh", "-c", attack, (char*)NULL);
      _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
  }
  char uid_text[64], pause_text[256];
  char* env[4];
  int n = 0;
  snprintf(uid_text, sizeof uid_text, "PKEXEC_UID=%u", (unsigned)user);
  env[n++] = uid_text;
  env[n++] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  const char* pause_at = getenv("KORVANTA_PAUSE_AT");
  if (pause_at && strlen(pause_at) < 200) {
    snprintf(pause_text, sizeof pause_text, "KORVANTA_PAUSE_AT=%s", pause_at);
    env[n++] = pause_text;
  }
  env[n] = NULL;
  if (setgroups(0, NULL) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
    perror("stand_in_pkexec: becoming root");
    return 127;
  }
  execve(argv[1], argv + 1, env);
  perror("stand_in_pkexec");
  return 127;
}
