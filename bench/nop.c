/* Does nothing: the spawn floor of the detach benchmark, linked statically. */
int
main(void)
{
	return 0;
}
