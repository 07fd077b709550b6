"""Stand-in for the maker's core library."""
