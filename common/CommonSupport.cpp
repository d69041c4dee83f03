// Common support of the data-path library.
