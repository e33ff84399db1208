// Program entry of e-tarvo.
int main() { return 0; }
