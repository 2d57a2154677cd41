// The donor of a precompiled header: the header is what its target is for.
int main() { return 0; }
