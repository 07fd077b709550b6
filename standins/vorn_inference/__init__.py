"""Stand-in for the maker's inference library: schema types, invoker base and prompt builder."""
