// The client boot lives with the stores it fills.
export { bootClient } from './state/boot';
