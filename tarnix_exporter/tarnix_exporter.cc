// Start-up is being assembled; this entry point grows with it.
int main() { return 1; }
