/* A small program with debugging data, for the install's strip step. */
int main(void) { return 0; }
