// Prototype freeze: keeps the page from changing the built-in Object prototype.
Object.freeze(Object.prototype);
