// Style order matters: the neutral fallback tokens, then the themes, then the semantic tokens and page rules.
import './lib/theme/fallback.css';
import './lib/theme/themes.css';
import './lib/theme/global.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { releaseEndedAnimations } from './lib/components/frame/animationRelease';

releaseEndedAnimations();

const target = document.getElementById('app');
if (!target) throw new Error('mount point #app is missing');
mount(App, { target });
